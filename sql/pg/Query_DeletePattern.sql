delete from schedule_patterns where id = :id

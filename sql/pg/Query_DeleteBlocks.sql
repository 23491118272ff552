delete from blocks where schedule_id = :schedule_id and id = :id

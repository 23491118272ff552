delete from blocks where schedule_id = {%1} and id in ({%2}) returning id
